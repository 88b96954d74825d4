// Loads a properties file with java.util.Properties, as a Java game server does, and
// prints "key=value" for every key named on the command line ("key absent" when missing).
import java.io.FileInputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Properties;

public class PropertiesCheck {
  public static void main(String[] args) throws Exception {
    Properties p = new Properties();
    try (InputStreamReader in = new InputStreamReader(new FileInputStream(args[0]), StandardCharsets.UTF_8)) {
      p.load(in);
    }
    StringBuilder out = new StringBuilder();
    for (int i = 1; i < args.length; i++) {
      String v = p.getProperty(args[i]);
      out.append(v == null ? args[i] + " absent" : args[i] + "=" + v).append('\n');
    }
    System.out.print(out);
    System.out.flush();
  }
}
